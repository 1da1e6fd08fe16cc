// The plan model is plain data; its reader lives here too.
#include "rtplan.hpp"

// The models are plain data; the readers of these objects live here.
#include "extras.hpp"

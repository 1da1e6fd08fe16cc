// The vector field is plain data; its sampling and evaluation live here.
#include "geometry/dvf.hpp"

// The header between the executable and the window module, compiled as C: a class,
// a standard-library type or an inline member in it fails the build here.
#include "launch/window_start.h"

int WindowStartIsC(const WindowStart* start) { return start->parameterCheck(start->run); }

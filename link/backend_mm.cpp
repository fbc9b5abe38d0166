#include "link/backend_mm.h"

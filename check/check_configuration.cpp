#include "check/check_configuration.h"

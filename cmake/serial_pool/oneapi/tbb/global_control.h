#pragma once
#include "oneapi/tbb/serial_pool.h"

#include "service/identity/device.h"

#include <gtest/gtest.h>

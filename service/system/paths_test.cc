#include "service/system/paths.h"

#include <gtest/gtest.h>

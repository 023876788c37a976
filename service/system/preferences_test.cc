#include "service/system/preferences.h"

#include <gtest/gtest.h>

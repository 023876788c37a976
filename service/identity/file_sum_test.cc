#include "service/identity/file_sum.h"

#include <gtest/gtest.h>

#include "service/identity/token.h"

#include <gtest/gtest.h>

#include "service/identity/batch_id.h"

#include <gtest/gtest.h>

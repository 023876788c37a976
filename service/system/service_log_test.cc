#include "service/system/service_log.h"

#include <gtest/gtest.h>

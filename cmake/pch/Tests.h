// Precompiled for the test programs, after the Qt headers of their kind (see Core.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

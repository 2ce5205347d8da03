#pragma once

// The float statistics functions live in the image library (image/StatisticsFunctions.h), where
// the compute consumers reach them too; this header stays for code that includes them from here.

#include "image/StatisticsFunctions.h"

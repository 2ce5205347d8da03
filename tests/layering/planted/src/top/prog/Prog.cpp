#include "top/Top.h"
#include "low/Low.h"
#include "high/High.h"

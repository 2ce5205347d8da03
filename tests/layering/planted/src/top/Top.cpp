#include "top/Top.h"
#include "high/High.h"
#include "high/internal/Secret.h"

#include "high/High.h"
#include "high/internal/Secret.h"
#include <vector>
#include "Local.h"

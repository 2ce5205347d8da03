#pragma once
#include "high/High.h"
struct Top {};

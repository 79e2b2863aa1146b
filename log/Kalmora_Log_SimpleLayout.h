// The simple layout lives with the other layouts; this name is kept for includes that use it.
#pragma once
#include "log/layouts/Kalmora_Log_SimpleLayout.h"

#include "framework/nyxIdTCPServer.h"

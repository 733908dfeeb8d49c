#include "datadump/DataLog.h"

CDataLog g_DataLog;

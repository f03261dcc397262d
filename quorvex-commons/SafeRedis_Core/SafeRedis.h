#pragma once
// Package SafeRedis: the library's switches, the device id, the API key and
// the bus key, the Redis client layer, the enciphering bus wrapper, the
// shutdown listener and the model-file cipher. One include for programs.

#include "SafeRedis_Core/BusCipher.h"
#include "SafeRedis_Core/BusKey.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "SafeRedis_Core/DeviceId.h"
#include "SafeRedis_Core/MasterConfig.h"
#include "SafeRedis_Core/ModelCipher.h"
#include "SafeRedis_Core/ProcessValues.h"
#include "SafeRedis_Core/RedisClient.h"
#include "SafeRedis_Core/ShutdownListener.h"
#include "SafeRedis_Core/SwitchTable.h"

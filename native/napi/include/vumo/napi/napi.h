// Everything an addon's binding needs from the conventions layer.
#pragma once

#include "vumo/napi/addon.h"
#include "vumo/napi/async.h"
#include "vumo/napi/convert.h"
#include "vumo/napi/errors.h"
#include "vumo/napi/main_queue.h"
#include "vumo/napi/napi_base.h"
#include "vumo/napi/result_object.h"

#pragma once
// The server's HTTP framework layer: everything in one include.

#include "web/app.h"
#include "web/filter.h"
#include "web/http_types.h"
#include "web/log.h"
#include "web/multipart.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

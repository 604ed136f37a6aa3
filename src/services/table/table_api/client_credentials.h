#pragma once
// The piece of the table server's client credentials that needs no
// request: the panel cookie's value.
#include "common/panel_cookie.h"

namespace zivora::table_api {

using zivora::panel_cookie_value;

}  // namespace zivora::table_api

// Account maintenance: -p <uname> and <user> -g <sid>.
#pragma once

#include "platform/platform.h"

NET_API_STATUS SetPasswordFlags(const WCHAR* uname);
NET_API_STATUS AddUserToGroupBySid(const WCHAR* user, const WCHAR* sid);

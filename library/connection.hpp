#pragma once
// What a host's connection handle holds: the table engine's connection on the data directory.

#include "platform/db.hpp"

#include <qwyn/QwynDefaults.h>

struct QwynConnection {
    qwyn::db::Connection conn;
};

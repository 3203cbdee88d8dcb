// The Store on one SQLite database file in WAL mode: the embedded default that needs
// nothing else running.
#pragma once

#include <memory>
#include <string>

#include "control-plane/store.h"

// Opens (creating it private, 0600, when absent) the database at `path` and creates the
// schema on first use. Fails with SQLite's message or the operating system's error.
Result<std::unique_ptr<Store>> open_sqlite_store(const std::string& path);

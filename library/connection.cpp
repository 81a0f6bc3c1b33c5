/*
 * C entry points that create and free a host's connection handle on a data directory and report
 * the last open failure as text.
 */
#include "library/connection.hpp"

#include "shared/data_dir.hpp"

#include <exception>
#include <new>
#include <string>

namespace {
// Per thread, so each thread sees only its own last open's error; every open clears it first.
thread_local std::string lastError;
}

extern "C" {

QWYN_API QwynConnection* qwyn_connection_open(const char* data_dir) {
    lastError.clear();
    if (!data_dir) {
        lastError = "No data directory given.";
        return nullptr;
    }
    try {
        return new QwynConnection{qwyn::OpenDataDir(data_dir)};
    } catch (const std::exception& e) {
        lastError = e.what();
    } catch (...) {
        lastError = "The data directory cannot be opened.";
    }
    return nullptr;
}

// Deleting a null handle does nothing.
QWYN_API void qwyn_connection_close(QwynConnection* connection) { delete connection; }

// The text is valid until this thread's next qwyn_connection_open.
QWYN_API const char* qwyn_connection_error(void) { return lastError.c_str(); }

}  // extern "C"

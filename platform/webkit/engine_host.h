#pragma once
// What the engine's start (engine.cpp) takes from the files beside it: the host's answers
// to the pages' requests (page_requests_host.cpp), the private display server
// (display_server.cpp) and the folder the pages' site data lives in (site_data_folder.cpp).
//
// Threads: main thread only.

#include <cstddef>
#include <string>

#include "platform/webkit/engine/host/engine_api.h"

namespace webkit::engine {

// The engine once started, else null; never starts it.
const wv_engine_api* startedEngine();

// The host's callbacks for the pages' requests (wv_engine_host's request and
// request_dropped).
void onRequest(void* host, void* request, const char* uri, const char* method, const char* const* headers,
               const unsigned char* body, size_t bodySize);
void onRequestDropped(void* handle);

// The display the engine opens: our server's, else the one the process was given.
std::string displayName();
// Waits here (bounded) for the server started ahead: the engine cannot start before it.
void awaitDisplay();
// Stops our server, if one runs, and waits (bounded) for a new private one: its name, empty
// when it did not come up.
std::string startPrivateDisplay();

// This process's folder for the pages' site data (empty until made, or when it could not
// be); the folder, made empty and open to this user only; and its removal at exit.
std::string& siteDataFolder();
std::string freshSiteDataFolder();
void removeSiteDataFolder();

}  // namespace webkit::engine

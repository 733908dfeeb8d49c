// Text form of a session for the stand-in service's command line, config
// file and control commands:
//   guid,sessionId,user,computer[,kind[,tag[,rdp]]]
// guid without braces; kind and tag default to 1 and 0; rdp is 0 or 1.
#pragma once

#include "SessionService.h"

#include <string>
#include <vector>

bool ParseSessionText(const std::wstring& text, ServiceSession* out, std::wstring* error);
bool ParseGuid(const std::wstring& text, GUID* out);
// Lower-case text without braces, as session pipes are named.
std::wstring GuidText(const GUID& guid);
// One session a line; blank lines and lines starting with '#' are skipped.
bool LoadSessionFile(const std::wstring& path, std::vector<ServiceSession>* out, std::wstring* error);

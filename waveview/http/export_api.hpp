// Taking a range of a recording out, and finding a moment in it: GET
// /api/export (a SigMF archive streamed as it is read, or CSV for a short
// range) and GET /api/find (a level's next or previous crossing, or a loss).
#pragma once

#include "waveview/http/http.hpp"

#include <cstdint>
#include <string>

namespace wv {

class Catalog;

// GET /api/export over the catalog's recordings; `dir` the folder's name as
// messages show it
void export_route(Catalog& cat, const std::string& dir, const httplib::Request& req, httplib::Response& res);
// GET /api/find
void find_route(Catalog& cat, const std::string& dir, const httplib::Request& req, httplib::Response& res);

} // namespace wv

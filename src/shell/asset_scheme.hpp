#pragma once

#include "shell/assets.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace tarnwick::shell {

// Serves the asset table under tarnwick://localhost/, decompressing each entry per request.
void register_asset_scheme(WebKitWebContext* context, const AssetTable& table);

}  // namespace tarnwick::shell

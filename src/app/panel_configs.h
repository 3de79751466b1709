// The two tabs' tables for the batch task panel: texts, dialogs, list columns, row values, admission.
#pragma once

#include "app/task_panel.h"

namespace chenglan {

// Converter: any existing file or folder is admitted as it is.
PanelConfig converter_panel_config();

// LIVP: a folder gives the archives found under it; a file is admitted when its name ends in ".livp"
// in any letter case; anything else gives nothing.
PanelConfig livp_panel_config();

} // namespace chenglan

// The two tabs' tables for the batch task panel: texts, dialogs, list columns, row values, admission.
#pragma once

#include "shell/task_panel.h"

#include <functional>
#include <string>
#include <vector>

namespace chenglan {

// Converter: any existing file or folder is admitted as it is.
PanelConfig converter_panel_config();

// LIVP: a folder gives the archives `collect_livp_in_dir` finds under it; a file is admitted when its
// name ends in ".livp" in any letter case; anything else gives nothing.
PanelConfig
livp_panel_config(std::function<std::vector<std::string>(const std::string &dirpath)> collect_livp_in_dir);

// The LIVP admission rule on its own, for tests and for the tab.
std::vector<std::string>
admit_livp(const std::string &path,
           const std::function<std::vector<std::string>(const std::string &)> &collect);

} // namespace chenglan

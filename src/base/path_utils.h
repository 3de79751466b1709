// The path, number, text and folder helpers under one name, for files written before they were split.
// New code includes the piece it uses: base/paths.h, base/numbers.h, base/text.h, base/open_folder.h.
#pragma once

#include "base/numbers.h"
#include "base/open_folder.h"
#include "base/paths.h"
#include "base/text.h"

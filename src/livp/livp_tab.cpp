#include "livp/livp_tab.h"

#include <QWidget>

namespace chenglan {

LivpUnpackTab::LivpUnpackTab(QWidget* master) : frame(new QWidget(master)) {
    frame->setContentsMargins(10, 10, 10, 10);
}

void LivpUnpackTab::shut_down() {}

} // namespace chenglan

/*
 * Creates an empty, margined widget owned by its Qt parent `master`; shutdown does nothing.
 */
#include "convert/converter_tab.h"

#include <QWidget>

namespace chenglan {

ImageConverterTab::ImageConverterTab(QWidget *master) : frame(new QWidget(master)) {
    frame->setContentsMargins(10, 10, 10, 10);
}

void ImageConverterTab::shut_down() {}

} // namespace chenglan

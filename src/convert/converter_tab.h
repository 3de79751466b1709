// The converter page of the notebook.
#pragma once

class QWidget;

namespace chenglan {

class ImageConverterTab {
public:
    explicit ImageConverterTab(QWidget *master);
    QWidget *frame;
    void shut_down();
};

} // namespace chenglan

// The LIVP page of the notebook.
#pragma once

class QWidget;

namespace chenglan {

class LivpUnpackTab {
public:
    explicit LivpUnpackTab(QWidget* master);
    QWidget* frame;
    void shut_down();
};

} // namespace chenglan

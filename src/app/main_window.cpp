#include "app/main_window.h"

#include "app/converter_tab.h"
#include "app/livp_tab.h"
#include "base/app_info.h"

#include <QApplication>
#include <QMainWindow>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QVBoxLayout>

namespace chenglan {

QString choose_theme(const QStringList& offered_styles) {
    for (const auto& [theme, style] : THEME_STYLES) {
        for (const QString& offered : offered_styles) {
            if (offered.compare(style, Qt::CaseInsensitive) == 0) {
                return theme;
            }
        }
    }
    return {};
}

namespace {

void apply_theme() {
    // Theme selection is optional window plumbing: any failure leaves the toolkit's own style.
    try {
        QString theme = choose_theme(QStyleFactory::keys());
        for (const auto& [name, style] : THEME_STYLES) {
            if (name == theme) {
                if (QStyle* chosen = QStyleFactory::create(style)) {
                    QApplication::setStyle(chosen);
                }
                return;
            }
        }
    } catch (...) {
    }
}

// The window's whole content. Its minimum, and so the window's, is 760 × 640, or more where the pages need
// more to keep every control at its size with the log shown (the pages count the log's room even while
// it is hidden). The layout recomputes it whenever fonts or contents change.
class CentralArea : public QWidget {
public:
    using QWidget::QWidget;
    QSize minimumSizeHint() const override { return QWidget::minimumSizeHint().expandedTo(QSize(760, 640)); }
};

} // namespace

MainApp::MainApp(QMainWindow* root_window) : root(root_window) {
    root->setWindowTitle(QString::fromUtf8(APP_TITLE) + " - " + QString::fromUtf8(APP_VERSION));
    root->resize(840, 700);
    apply_theme();

    auto* central = new CentralArea(root);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(10, 8, 10, 8);
    notebook = new QTabWidget(central);
    layout->addWidget(notebook);
    root->setCentralWidget(central);

    tab_img = new ImageConverterTab(notebook);
    tab_livp = new LivpUnpackTab(notebook);
    notebook->addTab(tab_img->frame, "图片格式转换");
    notebook->addTab(tab_livp->frame, "LIVP 解包");
    notebook->setCurrentIndex(0);
}

MainApp::~MainApp() {
    shut_down();
    // The tab objects are ours; their page frames belong to the notebook.
    delete tab_livp;
    delete tab_img;
}

void MainApp::shut_down() {
    tab_img->shut_down();
    tab_livp->shut_down();
}

} // namespace chenglan

#include "app/main_window.h"

#include "app/converter_tab.h"
#include "app/livp_tab.h"
#include "base/app_info.h"

#include <QApplication>
#include <QMainWindow>
#include <QPainter>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleOption>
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

// The chosen theme with a focus frame one sees from across the desk: someone working by keyboard must
// always know which control Space will press. Buttons get a 2 px frame in the highlight colour inside
// their edge; other focus rectangles (check boxes, the list's current row) a solid one.
class FocusFrameStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        QProxyStyle::drawControl(element, option, painter, widget);
        if (element == CE_PushButton && option->state.testFlag(State_HasFocus) &&
            option->state.testFlag(State_Enabled)) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(option->palette.color(QPalette::Highlight), 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(option->rect).adjusted(2.5, 2.5, -2.5, -2.5), 2, 2);
            painter->restore();
        }
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element != PE_FrameFocusRect) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        painter->save();
        painter->setPen(QPen(option->palette.color(QPalette::Highlight), 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }
};

void apply_theme() {
    // Theme selection is optional window plumbing: any failure leaves the toolkit's own style.
    QStyle* chosen = nullptr;
    try {
        QString theme = choose_theme(QStyleFactory::keys());
        for (const auto& [name, style] : THEME_STYLES) {
            if (name == theme) {
                chosen = QStyleFactory::create(style);
                break;
            }
        }
    } catch (...) {
    }
    if (dynamic_cast<const FocusFrameStyle*>(QApplication::style()) != nullptr && chosen == nullptr) {
        return; // a second window of the same program
    }
    // The proxy owns the style it is given; the toolkit's current one is named instead, never handed over.
    QApplication::setStyle(chosen != nullptr ? new FocusFrameStyle(chosen)
                                             : new FocusFrameStyle(QApplication::style()->name()));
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

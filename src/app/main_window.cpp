#include "app/main_window.h"

#include "app/converter_tab.h"
#include "app/livp_tab.h"
#include "base/app_info.h"

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QMainWindow>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QScrollArea>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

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

double luminance(const QColor& colour) {
    auto channel = [](int value) {
        const double v = value / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) +
           0.0722 * channel(colour.blue());
}

// Disabled text (Stop before a run, a greyed box) stays readable: at least 4.5 : 1 against what it is
// drawn on, moved towards black on a light ground (towards white on a dark one) only as far as needed.
// The styles' own grey is 1.6 : 1 on their light grey.
void readable_disabled_text() {
    QPalette palette = QApplication::palette();
    const std::pair<QPalette::ColorRole, QPalette::ColorRole> pairs[] = {
        {QPalette::ButtonText, QPalette::Button},
        {QPalette::WindowText, QPalette::Window},
        {QPalette::Text, QPalette::Base},
    };
    for (const auto& [text, ground] : pairs) {
        const QColor back = palette.color(QPalette::Disabled, ground);
        QColor front = palette.color(QPalette::Disabled, text);
        const bool light = luminance(back) > 0.18;
        for (int step = 0; step < 255 && contrast_ratio(front, back) < 4.5; ++step) {
            const int d = light ? -1 : 1;
            front.setRgb(std::clamp(front.red() + d, 0, 255), std::clamp(front.green() + d, 0, 255),
                         std::clamp(front.blue() + d, 0, 255));
        }
        palette.setColor(QPalette::Disabled, text, front);
    }
    QApplication::setPalette(palette);
}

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
    readable_disabled_text();
}

// The window's whole content. Its minimum, and so the window's, is 760 × 640, or more where the pages need
// more to keep every control at its size with the log shown (the pages count the log's room even while
// it is hidden). The layout recomputes it whenever fonts or contents change.
class CentralArea : public QWidget {
public:
    using QWidget::QWidget;
    QSize minimumSizeHint() const override { return QWidget::minimumSizeHint().expandedTo(QSize(760, 640)); }
};

// Holds the content at no less than its minimum. The window asks for that minimum as its own; a window
// manager that makes the window smaller all the same gets scroll bars instead of controls drawn over each
// other.
class ClampingArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize minimumSizeHint() const override {
        return widget() != nullptr ? widget()->minimumSizeHint() : QScrollArea::minimumSizeHint();
    }
    QSize sizeHint() const override {
        return widget() != nullptr ? widget()->sizeHint() : QScrollArea::sizeHint();
    }

    // The content's minimum changes with what it shows ("更多选项", the log): the window follows it.
    void follow_content() { widget()->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            updateGeometry();
        }
        return QScrollArea::eventFilter(watched, event);
    }
};

} // namespace

double contrast_ratio(const QColor& a, const QColor& b) {
    double x = luminance(a), y = luminance(b);
    if (x < y) {
        std::swap(x, y);
    }
    return (x + 0.05) / (y + 0.05);
}

MainApp::MainApp(QMainWindow* root_window) : root(root_window) {
    root->setWindowTitle(QString::fromUtf8(APP_TITLE) + " - " + QString::fromUtf8(APP_VERSION));
    root->resize(840, 700);
    apply_theme();

    auto* clamp = new ClampingArea(root);
    clamp->setFrameShape(QFrame::NoFrame);
    clamp->setWidgetResizable(true);
    auto* central = new CentralArea(clamp);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(10, 8, 10, 8);
    notebook = new QTabWidget(central);
    layout->addWidget(notebook);
    clamp->setWidget(central);
    clamp->follow_content();
    root->setCentralWidget(clamp);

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

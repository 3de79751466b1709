// The main window's content: title, sizes, theme, and the notebook with the two tabs.
#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <utility>
#include <vector>

class QColor;
class QMainWindow;
class QTabWidget;

namespace chenglan {

class ImageConverterTab;
class LivpUnpackTab;

// Theme names as the product knows them → the Qt style that plays each, walked in this order.
inline const std::vector<std::pair<QString, QString>> THEME_STYLES{
    {"vista", "windowsvista"},
    {"clam", "Fusion"},
    {"default", "Windows"},
};
// The first theme whose style the toolkit offers, or empty when none is offered.
QString choose_theme(const QStringList& offered_styles);

// How far apart two colours are for reading, 1 (the same) to 21 (black on white), as WCAG counts it.
double contrast_ratio(const QColor& a, const QColor& b);

class MainApp {
public:
    explicit MainApp(QMainWindow* root);
    ~MainApp();
    MainApp(const MainApp&) = delete;
    MainApp& operator=(const MainApp&) = delete;

    QMainWindow* root;
    QTabWidget* notebook;
    ImageConverterTab* tab_img;
    LivpUnpackTab* tab_livp;

    // Asks both tabs' runs to stop and waits for the items already running, so that nothing is left
    // half-written when the program ends.
    void shut_down();
};

} // namespace chenglan

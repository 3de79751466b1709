#include "app/main_window.h"
#include "app/translations.h"
#include "convert/capability_probe.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMainWindow>

int main(int argc, char** argv) {
    chenglan::start_core_or_exit(argv[0]);
    chenglan::CapabilityFlags flags = chenglan::capability_flags();
#if QT_CONFIG(draganddrop)
    flags.DND_AVAILABLE = true;
#endif
    chenglan::set_capability_flags(flags);

    QApplication app(argc, argv);
    chenglan::install_qt_translations(&app);
    // The icon is drawn at every size the desktop asks for; each goes in so that small ones stay sharp.
    QIcon icon;
    for (const QFileInfo& png : QDir(QStringLiteral(":/app_icon")).entryInfoList(QDir::Files)) {
        icon.addFile(png.filePath());
    }
    app.setWindowIcon(icon);
    // Ties the window to its menu entry, where Wayland compositors look up the icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(CHENGLAN_APP_ID));
    QMainWindow window;
    chenglan::MainApp main_app(&window);
    window.show();
    int status = app.exec();
    // The window is gone; running items finish so that no output is left half-written.
    main_app.shut_down();
    return status;
}

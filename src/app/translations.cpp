#include "app/translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace chenglan {

bool install_qt_translations(QCoreApplication* app) {
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    QLocale::setDefault(chinese);
    const QStringList folders{QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                              QDir(QCoreApplication::applicationDirPath()).filePath("translations")};
    for (const QString& folder : folders) {
        auto* translator = new QTranslator(app);
        if (translator->load(chinese, "qtbase", "_", folder) && app->installTranslator(translator)) {
            return true;
        }
        delete translator;
    }
    return false;
}

} // namespace chenglan

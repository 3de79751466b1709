// Qt's own texts (dialog buttons, file dialogs, context menus of entries) in Chinese, like the rest of the
// window, whatever the system's language.
#pragma once

class QCoreApplication;

namespace chenglan {

// Sets Chinese (China) as the default locale and installs Qt's Chinese translations on `app`, looked up in
// Qt's translation folder and then in "translations" beside the program. Returns false when they were not
// found; the window then works as before with Qt's English texts.
bool install_qt_translations(QCoreApplication* app);

} // namespace chenglan

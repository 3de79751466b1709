#include "base/error_text.h"

#include <cerrno>
#include <cstring>

namespace chenglan {

std::string system_error_text(int errno_value) {
    switch (errno_value) {
    case ENOSPC:
        return "磁盘空间不足";
#ifdef EDQUOT
    case EDQUOT:
        return "超出磁盘配额";
#endif
    case EACCES:
    case EPERM:
        return "没有权限";
    case EROFS:
        return "文件系统是只读的";
    case ENOTDIR:
        return "路径中有一部分不是文件夹";
    case EISDIR:
        return "这是一个文件夹";
    case ENOENT:
        return "文件或文件夹不存在";
    case EEXIST:
        return "文件已存在";
    case EMFILE:
    case ENFILE:
        return "同时打开的文件过多";
    case EIO:
        return "磁盘读写错误";
    case ENAMETOOLONG:
        return "文件名过长";
    case EFBIG:
        return "文件超过了文件系统允许的大小";
    case ENOMEM:
        return "内存不足";
    case EBUSY:
        return "文件正被占用";
    case ENOTEMPTY:
        return "文件夹不是空的";
    case EXDEV:
        return "不能跨磁盘移动";
    case ELOOP:
        return "符号链接层数过多";
    case EINVAL:
        return "参数无效";
    default:
        break;
    }
    // Rare numbers keep the system's words; strerror's buffer may be shared, so it is copied at once.
    const char* text = std::strerror(errno_value);
    return text != nullptr ? std::string(text) : "错误 " + std::to_string(errno_value);
}

std::string system_error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return system_error_text(ec.value());
    }
    return ec.message();
}

} // namespace chenglan

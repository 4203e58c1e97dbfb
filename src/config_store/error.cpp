#include "config_store/error.hpp"

namespace ostrivel::config_store {

std::string ConfigStoreError::to_string() const {
  switch (kind) {
    case Kind::NotFound: return "配置不存在: " + message;
    case Kind::KeyExists: return "配置键已存在: " + message;
    case Kind::ConcurrentModification: return "并发修改冲突，请刷新后重试";
    case Kind::Validation: return "数据校验失败: " + message;
    case Kind::Database: return "数据库错误: " + message;
    case Kind::Degraded: return "降级模式: " + message;
    case Kind::PermissionDenied: return "权限不足: " + message;
    case Kind::Internal: return "内部错误: " + message;
    case Kind::Parse: return "解析错误: " + message;
    case Kind::Encryption: return "加密错误: " + message;
    case Kind::HotReloadAlreadyRunning: return "热加载管理器已在运行";
    case Kind::HotReloadNotRunning: return "热加载管理器未运行";
  }
  return message;
}

}  // namespace ostrivel::config_store

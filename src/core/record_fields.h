// The fixed, ordered field lists of charter records. They are at the same time
// the keys of record JSON objects and the column names of cargo_plate and
// openvessel_plate, so the schema lives here beside the database code; the
// record model (parsing/record_model.h) builds on them.
#pragma once

#include <array>
#include <string_view>

namespace velmaro {

inline constexpr std::array<std::string_view, 24> CARGO_FIELDS = {
    "客户名称", "货物数量", "货物种类", "装货港", "卸货港", "装港消约期开始日期",
    "装港消约期结束日期", "是否为散装", "装货率", "装货条款", "允许船型", "最早船舶建造年份限制",
    "船级限制", "是否要求船吊", "是否为危险品", "冷藏需求", "舱型要求", "是否接收甲板货",
    "包装要求", "货物特殊说明", "货主要求", "dwt要求", "联系电话", "即时通讯",
};

inline constexpr std::array<std::string_view, 37> OPEN_FIELDS = {
    "船名", "IMO", "船型", "载重吨", "建造年份", "OPEN位置", "OPEN开始日期", "OPEN结束日期",
    "航线意向", "吊机数量", "是否有船吊", "吊机类型", "舱口尺寸", "舱容（立方米）", "舱数",
    "舱盖类型", "甲板载重能力", "是否可装危险品", "冷藏插座数量", "是否有喷淋系统", "燃料类型",
    "所属公司", "IMO设备等级", "船速（节）", "载货设备描述", "租船类型", "是否可跑CIS航线",
    "是否可跑BH航线", "是否可跑AUS航线", "是否是BOX HOLD", "是否是NO IRAN/ISRAEL/YEMEN", "船龄",
    "联系电话", "即时通讯", "卸货港", "是否有rightship", "O/A其他附加信息",
};

inline constexpr std::array<std::string_view, 15> ARCHIVE_FIELDS = {
    "档案_船名", "档案_呼号", "档案_建造年", "档案_dwt", "档案_船旗", "档案_船长", "档案_船宽",
    "档案_吃水", "档案_总吨", "档案_造船厂", "档案_船型", "档案_船东", "档案_经营人",
    "档案_管理公司", "档案_细分船型",
};

inline constexpr std::string_view CARGO_QUANTITY_FIELD = CARGO_FIELDS[1];
inline constexpr std::string_view CARGO_LOAD_PORT_FIELD = CARGO_FIELDS[3];
inline constexpr std::string_view CARGO_DISCHARGE_PORT_FIELD = CARGO_FIELDS[4];
inline constexpr std::string_view OPEN_SHIP_NAME_FIELD = OPEN_FIELDS[0];
inline constexpr std::string_view OPEN_IMO_FIELD = OPEN_FIELDS[1];
inline constexpr std::string_view OPEN_VESSEL_TYPE_FIELD = OPEN_FIELDS[2];
inline constexpr std::string_view OPEN_DWT_FIELD = OPEN_FIELDS[3];
inline constexpr std::string_view OPEN_BUILD_YEAR_FIELD = OPEN_FIELDS[4];
inline constexpr std::string_view OPEN_PORT_FIELD = OPEN_FIELDS[5];
inline constexpr std::string_view OPEN_CRANE_COUNT_FIELD = OPEN_FIELDS[9];
inline constexpr std::string_view OPEN_HAS_GEAR_FIELD = OPEN_FIELDS[10];
inline constexpr std::string_view OPEN_CRANE_TYPE_FIELD = OPEN_FIELDS[11];
inline constexpr std::string_view OPEN_RIVARAZ_TYPE_FIELD = OPEN_FIELDS[25];
inline constexpr std::string_view OPEN_DISCHARGE_PORT_FIELD = OPEN_FIELDS[34];
inline constexpr std::string_view ARCHIVE_DWT_FIELD = ARCHIVE_FIELDS[3];
inline constexpr std::string_view ARCHIVE_VESSEL_TYPE_FIELD = ARCHIVE_FIELDS[10];
inline constexpr std::string_view ARCHIVE_VESSEL_SUBTYPE_FIELD = ARCHIVE_FIELDS[14];

// Removed from a record before it is sent to the Quaylon web API.
inline constexpr std::array<std::string_view, 2> PRIVATE_CONTACT_FIELDS = {"联系电话", "即时通讯"};

inline constexpr std::array<std::string_view, 6> VESSEL_TYPE_CATEGORIES = {
    "散货船", "集装箱船", "石油化学品船", "杂货船", "油船", "滚装船",
};

} // namespace velmaro

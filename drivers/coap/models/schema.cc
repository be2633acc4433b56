/*
 * Supplies two constant texts: the default parse script and the settings schema that offers this
 * script as the starting text of its script field. The schema is joined from fixed pieces, with
 * the group of settings, tags and commands used twice, once for the model and once for the device.
 * Each text is built on the first call of its function and then shared by reference; the first
 * call of Schema builds the script too, through BuildSchema.
 */
#include "drivers/coap/models/schema.h"

#include <string_view>

#include "sdk/entity/json_writer.h"

namespace models {
namespace {

// `payload` is assigned without a declaration on purpose: it is a global of
// the runtime, shared with every other script run in it.
constexpr std::string_view kDefaultScript = R"js(
/**
 * 数据解析脚本：将从客户端收到的数据转换为平台规定的数据格式。
 * 参数 data 是客户端所发数据包的载荷。
 *
 * 报文示例：
 * {
 *   "id": "coap1",
 *   "device": {
 *     "tags": [
 *       {"name": "COAPDATA1", "id": "COAPDATA1", "value": false},
 *       {"name": "COAPDATA2", "id": "COAPDATA2", "value": 1},
 *       {"name": "COAPDATA3", "id": "COAPDATA3", "value": 20.32},
 *       {"name": "COAPDATA4", "id": "COAPDATA4", "value": 12.65464}
 *     ]
 *   }
 * }
 *
 * @param {string} data 数据包载荷（文本）
 * @returns {Object} 返回对象的 Points 字段为数据点列表，
 *   每项包含 nodeId（设备标识）、tagId（数据点标识）和 value（值）；
 *   Ack 字段为回复给客户端的内容
 */
function ParseHandle(data) {
  payload = JSON.parse(data);
  if (payload === null) {
    return [];
  }
  if (payload.id === undefined) {
    return [];
  }
  var nodeId = payload.id;
  var points = [];
  var tags = payload.device.tags;
  for (var i = 0; i < tags.length; i++) {
    points.push({nodeId: nodeId, tagId: tags[i].id, value: tags[i].value});
  }
  return {Points: points, Ack: "设备" + nodeId + "接收到数据"};
}
)js";

// The three groups a user fills in, the same for a model and for a device.
// The group is cut where the script field's starting text goes.
constexpr std::string_view kGroupHead = R"json({
      "settings": {
        "title": "设备配置",
        "type": "object",
        "properties": {
          "method": {
            "type": "string",
            "title": "请求方式",
            "default": "GET",
            "enum": ["GET", "POST", "PUT", "PATCH", "DELETE"]
          },
          "url": {
            "type": "string",
            "title": "请求地址"
          },
          "script": {
            "type": "string",
            "title": "自定义脚本",
            "fieldType": "deviceScriptEdit",
            "description": "数据处理脚本，解析从客户端收到的数据并转换为平台规定的数据格式，方法名必须为Parsehandle",
            "defaultScript": )json";

// Continues directly after the script's JSON string and first closes the script field. The script
// is that field's last member, so no comma stands in front; a member added after it would need
// one.
constexpr std::string_view kGroupTail = R"json(
          },
          "pskIdentity": {
            "type": "string",
            "title": "DTLS身份",
            "description": "DTLS（coaps，默认端口5684）会话使用的预共享密钥身份，留空时为设备（或数据表）标识"
          },
          "psk": {
            "type": "string",
            "format": "password",
            "title": "DTLS预共享密钥",
            "description": "配置后该设备只接受经此密钥认证的DTLS会话写入的数据；数据表上的密钥由其设备继承"
          }
        }
      },
      "tags": {
        "title": "数据点",
        "type": "array",
        "items": {
          "type": "object",
          "properties": {
            "name": {
              "type": "string",
              "title": "名称"
            },
            "id": {
              "type": "string",
              "title": "标识"
            },
            "type": {
              "type": "string",
              "title": "类型",
              "enum": ["BOOL", "INT", "FLOAT", "FLOAT64"]
            },
            "fixed": {
              "type": "number",
              "title": "小数位数"
            },
            "mod": {
              "type": "number",
              "title": "缩放比例"
            }
          }
        }
      },
      "commands": {
        "title": "命令",
        "type": "array",
        "items": {
          "type": "object",
          "properties": {
            "name": {
              "type": "string",
              "title": "名称"
            },
            "ops": {
              "title": "指令",
              "type": "array",
              "items": {
                "type": "object",
                "properties": {
                  "oid": {
                    "type": "string",
                    "title": "OID",
                    "description": "OID"
                  },
                  "type": {
                    "type": "number",
                    "title": "类型",
                    "enum": [2, 4, 64, 66],
                    "enum_title": ["Integer", "OctetString", "IPAddress", "Uint"]
                  },
                  "value": {
                    "type": "string",
                    "title": "默认值"
                  }
                }
              }
            }
          }
        }
      }
    })json";

// The second parenthesis belongs to the text, which thus starts with "({". The schema is a
// parenthesised object expression and not plain JSON, so a strict JSON parser refuses it.
constexpr std::string_view kOpening = R"json(({
  "title": "CoAP服务端",
  "key": "driver-coap",
  "model": {
    "properties": )json";

// Closes the model and opens the device, up to the place where the second copy of the group goes.
constexpr std::string_view kBetween = R"json(
  },
  "device": {
    "properties": )json";

// Closes the device, the whole object and the parenthesis that kOpening began.
constexpr std::string_view kClosing = R"json(
  }
}))json";

// The pieces are not checked when joined: a change to one of them has to keep the braces and
// commas balanced across its neighbours.
std::string BuildSchema() {
  std::string script;
  // Escapes the line breaks and quotes of the script and adds the surrounding quotes, which
  // kGroupHead leaves out: it ends right after the colon of defaultScript. The result is made once
  // and inserted twice.
  entity::AppendJsonString(&script, DefaultScript());
  std::string out;
  // The five pieces: opening, script, the text between the two script
  // fields, script, closing.
  for (std::string_view piece : {kOpening, kGroupHead}) out.append(piece);
  out.append(script);
  // Ends the model's group and begins the device's, so that the second script lands in the
  // device's script field.
  for (std::string_view piece : {kGroupTail, kBetween, kGroupHead}) out.append(piece);
  out.append(script);
  for (std::string_view piece : {kGroupTail, kClosing}) out.append(piece);
  return out;
}

}  // namespace

// Both texts are never destroyed: request threads that the process does not
// wait for may still read them while it exits.
const std::string& DefaultScript() {
  // Initialisation of a local static runs once even when several threads make the first call
  // together. The pointer is never deleted, so references handed out stay valid until the process
  // is gone.
  static const std::string* const script = new std::string(kDefaultScript);
  return *script;
}

const std::string& Schema() {
  // BuildSchema calls DefaultScript while this static is being initialised. That works because
  // DefaultScript has a static of its own; it must not call Schema in turn, or the initialisation
  // would enter itself.
  static const std::string* const schema = new std::string(BuildSchema());
  return *schema;
}

}  // namespace models

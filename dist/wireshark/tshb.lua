-- tshb.lua: Wireshark's dissector for the captures of `tshb --monitor --pcap FILE`.
--
-- Each packet is one command frame as the hub passed it (STX, address byte, command code, body,
-- ETX), behind a 4-byte capture header: version (1), the way the frame went, the slot, 0.
-- The capture's link type is LINKTYPE_USER0 (147).
--
--   tshark -r capture.pcap -Y 'tshb.slot == 3'
--   tshb --monitor --pcap - | wireshark -k -i -
--
-- Installed with the tshb package among Wireshark's global Lua plugins; by hand, copy it to
-- ~/.local/lib/wireshark/plugins/ or pass -X lua_script:tshb.lua.

local tshb = Proto("tshb", "tshb command frame")

local STX = 0x02
local ETX = 0x03
local ADDR_HUB = 0x8A
local ADDR_BROADCAST = 0xEF

local WAY_APP_TO_UNIT = 0
local WAY_UNIT_TO_APP = 1
local WAY_APP_TO_HUB = 2
local WAY_HUB_REPLY = 3
local WAY_HUB_POLL = 4

local way_names = {
    [WAY_APP_TO_UNIT] = "app->unit",
    [WAY_UNIT_TO_APP] = "unit->app",
    [WAY_APP_TO_HUB] = "app->hub",
    [WAY_HUB_REPLY] = "hub reply",
    [WAY_HUB_POLL] = "HB7000 poll",
}

local slot_names = { [16] = "HB7000 link", [0xFE] = "no slot", [0xFF] = "hub itself" }
local address_names = { [ADDR_HUB] = "hub", [ADDR_BROADCAST] = "broadcast" }
for n = 0, 15 do
    slot_names[n] = "unit " .. n
    address_names[n] = "unit " .. n
end

-- The names of the codes the hub itself interprets or builds. A hub command's code means that
-- only with the hub's address (138); in frames of a unit the same code is the unit's own.
local hub_command_names = {
    [16] = "unit state table",
    [17] = "hub address",
    [19] = "identity",
    [20] = "unit status bytes",
    [42] = "state poll",
    [43] = "pass to the HB7000",
    [44] = "suspend relaying",
    [45] = "resume relaying",
    [47] = "identity query",
    [48] = "status poll",
    [65] = "go active",
    [66] = "go standby",
    [67] = "hub address query",
}
local unit_frame_names = {
    [16] = "unit state table",
    [17] = "link greeting",
    [23] = "unit connected",
    [35] = "file header",
    [36] = "file data",
    [37] = "file end",
    [38] = "'&' frame",
    [39] = "local address",
    [40] = "file request",
    [41] = "file sent",
    [50] = "length-byte frame",
}

local state_names = {
    [16] = "no link",
    [32] = "relaying suspended",
    [48] = "connected and relaying",
    [80] = "reported by the HB7000",
}
local hub_address_names = { [0x80] = "active", [0x8F] = "standby" }

local f = tshb.fields
f.version = ProtoField.uint8("tshb.version", "Capture header version")
f.way = ProtoField.uint8("tshb.way", "Way", base.DEC, way_names)
f.slot = ProtoField.uint8("tshb.slot", "Slot", base.DEC, slot_names)
f.stx = ProtoField.uint8("tshb.stx", "STX", base.HEX)
f.address = ProtoField.uint8("tshb.address", "Address", base.DEC, address_names)
f.code = ProtoField.uint8("tshb.code", "Command code")
f.name = ProtoField.string("tshb.command", "Command")
f.length = ProtoField.uint16("tshb.length", "Frame length")
f.etx = ProtoField.uint8("tshb.etx", "ETX", base.HEX)
f.body = ProtoField.bytes("tshb.body", "Body")
f.target_slot = ProtoField.uint8("tshb.target_slot", "Unit slot", base.DEC, slot_names)
f.table_marker = ProtoField.uint8("tshb.table_marker", "Table marker")
f.unit_state = ProtoField.uint8("tshb.unit_state", "Unit state", base.DEC, state_names)
f.status_byte = ProtoField.uint8("tshb.status_byte", "Unit status byte", base.HEX)
f.hub_address = ProtoField.uint8("tshb.hub_address", "Hub address", base.HEX, hub_address_names)
f.identity = ProtoField.string("tshb.identity", "Identity")
f.file_length = ProtoField.uint24("tshb.file.length", "File length")
f.file_name_length = ProtoField.uint8("tshb.file.name_length", "Name length")
f.file_name = ProtoField.string("tshb.file.name", "File name")
f.data_count = ProtoField.uint16("tshb.data.count", "Data count")
f.data = ProtoField.bytes("tshb.data", "Data")
f.local_address_length = ProtoField.uint8("tshb.local_address.length", "Address text length")
f.local_address = ProtoField.string("tshb.local_address", "Local address")
f.unit_number = ProtoField.uint8("tshb.unit_number", "Unit number")
f.byte3 = ProtoField.uint8("tshb.byte3", "Byte 3", base.HEX)
f.byte4 = ProtoField.uint8("tshb.byte4", "Byte 4", base.HEX)
f.wrap_marker = ProtoField.bytes("tshb.wrap_marker", "Rewrite marker")

local e_no_etx = ProtoExpert.new("tshb.no_etx", "The frame does not end with ETX",
    expert.group.MALFORMED, expert.severity.WARN)
local e_short = ProtoExpert.new("tshb.short", "Shorter than a command frame (4 bytes)",
    expert.group.MALFORMED, expert.severity.WARN)
tshb.experts = { e_no_etx, e_short }

local function code_text(code)
    if code >= 0x20 and code <= 0x7E then
        return string.format("%d (0x%02X, '%c')", code, code, code)
    end
    return string.format("%d (0x%02X)", code, code)
end

-- The name of a frame's code as the hub knows it, by its address, the way it went and its
-- length; nil for a code whose meaning is the units' own.
local function command_name(way, address, code, len)
    if address == ADDR_HUB then
        if code == 20 and len == 20 and way ~= WAY_HUB_REPLY then return "HB7000 status table" end
        if code == 17 and len == 4 then return "link greeting" end
        return hub_command_names[code]
    end
    if code == 20 then
        if len == 20 then return "HB7000 status table" end
        if len == 5 then return "unit status byte" end
    elseif code == 49 then
        return way == WAY_UNIT_TO_APP and "unit number answer" or "unit number query"
    elseif code == 17 and len ~= 4 then
        return nil -- a unit's own 5-byte frame
    end
    return unit_frame_names[code]
end

local function add_states(tree, buf, from, field)
    for i = 0, 15 do
        tree:add(field, buf(from + i, 1)):prepend_text("unit " .. i .. ": ")
    end
end

-- The body fields of the codes the hub knows; summary text for the Info column or nil.
local function dissect_body(tree, buf, way, address, code, len)
    local body_len = len - 4
    if body_len <= 0 then return nil end
    if code == 16 and len == 21 then
        tree:add(f.table_marker, buf(3, 1))
        add_states(tree, buf, 4, f.unit_state)
    elseif code == 17 and len == 5 and address == ADDR_HUB then
        tree:add(f.hub_address, buf(3, 1))
        return hub_address_names[buf(3, 1):uint()]
    elseif code == 19 and len == 5 and address == ADDR_HUB then
        tree:add(f.identity, buf(3, 1))
        return "'" .. buf(3, 1):string() .. "'"
    elseif code == 20 and len == 20 then
        add_states(tree, buf, 3, f.status_byte)
    elseif code == 20 and len == 5 then
        tree:add(f.status_byte, buf(3, 1))
    elseif (code == 44 or code == 45) and len == 5 and address == ADDR_HUB then
        tree:add(f.target_slot, buf(3, 1))
        return "slot " .. buf(3, 1):uint()
    elseif code == 35 and len >= 8 then
        tree:add(f.file_length, buf(3, 3))
        tree:add(f.file_name_length, buf(6, 1))
        local k = math.min(buf(6, 1):uint(), len - 8)
        if k > 0 then tree:add(f.file_name, buf(7, k)) end
        return string.format("%s, %d bytes", k > 0 and buf(7, k):string() or "", buf(3, 3):uint())
    elseif code == 36 and len >= 6 then
        tree:add(f.data_count, buf(3, 2))
        local c = math.min(buf(3, 2):uint(), len - 6)
        if c > 0 then tree:add(f.data, buf(5, c)) end
        return buf(3, 2):uint() .. " bytes"
    elseif code == 39 and len >= 5 then
        tree:add(f.local_address_length, buf(3, 1))
        local k = math.min(buf(3, 1):uint(), len - 5)
        if k > 0 then
            tree:add(f.local_address, buf(4, k))
            return buf(4, k):string()
        end
    elseif code == 40 then
        tree:add(f.file_name, buf(3, body_len))
        return buf(3, body_len):string()
    elseif code == 38 and len >= 6 then
        tree:add(f.byte3, buf(3, 1))
        tree:add(f.byte4, buf(4, 1))
        -- On its way to a unit the hub has rewritten it: 64 1F, the data count, the data.
        if way == WAY_APP_TO_UNIT and len >= 9 and buf(5, 2):uint() == 0x641F then
            tree:add(f.wrap_marker, buf(5, 2))
            tree:add(f.data_count, buf(7, 1))
            if len > 9 then tree:add(f.data, buf(8, len - 9)) end
        elseif len > 6 then
            tree:add(f.data, buf(5, len - 6))
        end
    elseif code == 50 then
        -- On its way to a unit the hub has put the data count in front of the data.
        if way == WAY_APP_TO_UNIT then
            tree:add(f.data_count, buf(3, 1))
            if len > 5 then tree:add(f.data, buf(4, len - 5)) end
        else
            tree:add(f.data, buf(3, body_len))
        end
    else
        tree:add(f.body, buf(3, body_len))
    end
    return nil
end

local function dissect_frame(buf, pinfo, root, way, slot)
    local len = buf:len()
    local tree = root:add(tshb, buf(), "tshb command frame")
    tree:add(f.length, len):set_generated()
    if len < 4 then
        tree:add_proto_expert_info(e_short)
        if len > 0 then tree:add(f.body, buf()) end
        return
    end
    tree:add(f.stx, buf(0, 1))
    local address = buf(1, 1):uint()
    tree:add(f.address, buf(1, 1))
    local code = buf(2, 1):uint()
    local name = command_name(way, address, code, len)
    tree:add(f.code, buf(2, 1)):set_text("Command code: " .. code_text(code) ..
        (name and (", " .. name) or ""))
    if name then tree:add(f.name, name):set_generated() end
    local summary = dissect_body(tree, buf, way, address, code, len)
    local etx = tree:add(f.etx, buf(len - 1, 1))
    if buf(len - 1, 1):uint() ~= ETX or buf(0, 1):uint() ~= STX then
        etx:add_proto_expert_info(e_no_etx)
    end
    local who = address_names[address] or tostring(address)
    local text = string.format("%-11s %-9s %s", way_names[way] or "?", who,
        name or code_text(code))
    if summary then text = text .. ": " .. summary end
    pinfo.cols.info = text
end

function tshb.dissector(buf, pinfo, root)
    pinfo.cols.protocol = "TSHB"
    local head = root:add(tshb, buf(0, math.min(4, buf:len())), "tshb capture header")
    if buf:len() < 4 then
        head:add_proto_expert_info(e_short)
        return
    end
    head:add(f.version, buf(0, 1))
    local way = buf(1, 1):uint()
    local slot = buf(2, 1):uint()
    head:add(f.way, buf(1, 1))
    head:add(f.slot, buf(2, 1))
    local slot_text = slot_names[slot] or tostring(slot)
    if way == WAY_UNIT_TO_APP then
        pinfo.cols.src = slot_text
        pinfo.cols.dst = "application"
    elseif way == WAY_APP_TO_UNIT then
        pinfo.cols.src = "application"
        pinfo.cols.dst = slot_text
    elseif way == WAY_APP_TO_HUB then
        pinfo.cols.src = "application"
        pinfo.cols.dst = "hub"
    elseif way == WAY_HUB_REPLY then
        pinfo.cols.src = "hub"
        pinfo.cols.dst = "application"
    elseif way == WAY_HUB_POLL then
        pinfo.cols.src = "hub"
        pinfo.cols.dst = "HB7000 link"
    end
    if buf:len() == 4 then
        root:add(tshb, buf(0, 4), "tshb command frame"):add_proto_expert_info(e_short)
        return
    end
    dissect_frame(buf(4):tvb(), pinfo, root, way, slot)
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, tshb)

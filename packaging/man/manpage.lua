-- Turns a page of docs/ into a manual page (pandoc -t man).
--
-- The page keeps its own text; this filter only gives it the shape of a
-- manual page:
--   * the page's title (its level-1 heading) is dropped: the page's metadata
--     names it (`title`, `section`), and NAME is built from `name` and
--     `description`;
--   * SYNOPSIS is the page's first code block (its command line), moved
--     there when it stands before the first section, copied otherwise; a
--     page with `synopsis: false` (a file format) has none;
--   * the text before the first section becomes DESCRIPTION, the sections
--     (level 2) become .SH with upper-case titles, level 3 become .SS;
--   * sections named in `drop` (about the sources, not the use) are left
--     out;
--   * links between pages become references to the other manual pages
--     (`manual-pages` maps a docs file to its page, e.g. formlist(1));
--     links to the other docs, the README and the example store name the
--     installed file under `docdir`; anchors within a page keep their text
--     only; images are left out;
--   * SEE ALSO lists every page referred to, then those of `see-also`.

local stringify = pandoc.utils.stringify

local function meta_list(value)
  local out = {}
  if value == nil then return out end
  if type(value) == "table" and value.t ~= "MetaInlines" and value.t ~= "MetaString" then
    for _, item in ipairs(value) do out[#out + 1] = stringify(item) end
  else
    out[1] = stringify(value)
  end
  return out
end

local manual_pages = {}  -- docs file name -> "name(section)"
local docdir = "/usr/share/doc/formstore"
local self_ref = nil
local referred, referred_order = {}, {}

local function refer(ref)
  if ref ~= self_ref and not referred[ref] then
    referred[ref] = true
    referred_order[#referred_order + 1] = ref
  end
end

-- "formlist(1)" as a manual page names another: the name in bold.
local function ref_inlines(ref)
  local name, section = ref:match("^(.-)(%(%w+%))$")
  if not name then return { pandoc.Str(ref) } end
  return { pandoc.Strong({ pandoc.Str(name) }), pandoc.Str(section) }
end

local function with_note(content, note)
  local out = pandoc.List(content)
  out:insert(pandoc.Space())
  out:insert(pandoc.Str("("))
  out:extend(note)
  out:insert(pandoc.Str(")"))
  return out
end

local function Link(el)
  local target = el.target
  if target:match("^%a[%w+.-]*:") then return el end  -- a URL stays a link
  if target:sub(1, 1) == "#" then return el.content end
  local file = target:gsub("#.*$", "")
  local text = stringify(el.content)
  local page = manual_pages[file:gsub("^%.%./docs/", ""):gsub("^docs/", "")]
  if page then
    refer(page)
    if text == file or text == "docs/" .. file then return ref_inlines(page) end
    return with_note(el.content, ref_inlines(page))
  end
  local installed = nil
  if file:match("^%.%./examples/") or file == "../README.md" then
    installed = docdir .. "/" .. file:sub(4)
  elseif file:match("^[%w_-]+%.md$") then
    installed = docdir .. "/docs/" .. file
  end
  if not installed then return el.content end  -- not installed: the text alone
  if text == file or text == file:gsub("^%.%./", "") then return { pandoc.Code(installed) } end
  return with_note(el.content, { pandoc.Code(installed) })
end

local function Image(_) return {} end

-- The widths of a table's columns, in characters: each column as wide as
-- its longest cell while the table fits in `room` characters (a manual page
-- on an 80-column terminal), else the widest columns narrowed, never below
-- their longest word. The man writer turns a width w into w * 70 ens.
local room = 64
local function Table(el)
  local want, least = {}, {}
  for i = 1, #el.colspecs do want[i], least[i] = 1, 1 end
  local function measure(rows)
    for _, row in ipairs(rows) do
      for i, cell in ipairs(row.cells) do
        if want[i] then
          local text = stringify(cell.contents)
          want[i] = math.max(want[i], #text)
          for word in text:gmatch("%S+") do least[i] = math.max(least[i], math.min(#word, 24)) end
        end
      end
    end
  end
  measure(el.head.rows)
  for _, body in ipairs(el.bodies) do measure(body.head) measure(body.body) end
  local n = #el.colspecs
  local width = room - 3 * (n - 1)
  local total = 0
  for i = 1, n do want[i] = math.max(want[i], least[i]) total = total + want[i] end
  while total > width do
    local widest = nil
    for i = 1, n do
      if want[i] > least[i] and (not widest or want[i] > want[widest]) then widest = i end
    end
    if not widest then break end
    want[widest] = want[widest] - 1
    total = total - 1
  end
  for i = 1, n do el.colspecs[i] = { el.colspecs[i][1], want[i] / 70 } end
  -- Cells are set ragged-right: a narrow column justified would leave
  -- lines that cannot be adjusted.
  return { pandoc.RawBlock("man", ".na"), el, pandoc.RawBlock("man", ".ad") }
end

local function is_empty_para(block)
  return block.t == "Para" and #block.content == 0
end

local function section(title)
  return pandoc.Header(1, { pandoc.Str(title) })
end

function Pandoc(doc)
  local meta = doc.meta
  for _, pair in ipairs(meta_list(meta["manual-pages"])) do
    local file, page = pair:match("^(%S+)%s*=%s*(%S+)$")
    if file then manual_pages[file] = page end
  end
  if meta.docdir then docdir = stringify(meta.docdir) end
  self_ref = stringify(meta.name or ""):gsub(",.*$", "") .. "(" .. stringify(meta.section or "") .. ")"
  local drop = {}
  for _, title in ipairs(meta_list(meta.drop)) do drop[title] = true end

  local blocks = doc.blocks
  local i = 1
  if blocks[1] and blocks[1].t == "Header" and blocks[1].level == 1 then i = 2 end

  -- The text before the first section, and where the first code block is.
  local intro, body = pandoc.List(), pandoc.List()
  while blocks[i] and not (blocks[i].t == "Header" and blocks[i].level <= 2) do
    intro:insert(blocks[i])
    i = i + 1
  end
  local skipping_level = nil
  while blocks[i] do
    local b = blocks[i]
    if b.t == "Header" then
      if skipping_level and b.level <= skipping_level then skipping_level = nil end
      if not skipping_level and drop[stringify(b.content)] then skipping_level = b.level end
    end
    if not skipping_level then body:insert(b) end
    i = i + 1
  end

  local synopsis = nil
  if meta.synopsis == nil or meta.synopsis == true then
    for k, b in ipairs(intro) do
      if b.t == "CodeBlock" then
        synopsis = b
        intro:remove(k)
        break
      end
    end
    if not synopsis then
      for _, b in ipairs(body) do
        if b.t == "CodeBlock" then synopsis = b break end
      end
    end
  end

  local out = pandoc.List()
  out:insert(section("NAME"))
  out:insert(pandoc.Plain({ pandoc.Str(stringify(meta.name)), pandoc.RawInline("man", " \\- "),
                           pandoc.Str(stringify(meta.description)) }))
  if synopsis then
    out:insert(section("SYNOPSIS"))
    out:insert(pandoc.CodeBlock(synopsis.text))
  end
  if #intro > 0 then
    out:insert(section("DESCRIPTION"))
    out:extend(intro)
  end
  for _, b in ipairs(body) do
    if b.t == "Header" then
      if b.level == 2 then
        out:insert(pandoc.Header(1, { pandoc.Str(stringify(b.content):upper()) }))
      else
        out:insert(pandoc.Header(b.level - 1, b.content))
      end
    else
      out:insert(b)
    end
  end

  -- Links and images, then the pages referred to.
  out = pandoc.walk_block(pandoc.Div(out), { Link = Link, Image = Image, Table = Table }).content
  local cleaned = pandoc.List()
  for _, b in ipairs(out) do
    if not is_empty_para(b) then cleaned:insert(b) end
  end
  for _, ref in ipairs(meta_list(meta["see-also"])) do refer(ref) end
  if #referred_order > 0 then
    local refs = pandoc.List()
    for k, ref in ipairs(referred_order) do
      if k > 1 then refs:extend({ pandoc.Str(","), pandoc.Space() }) end
      refs:extend(ref_inlines(ref))
    end
    cleaned:insert(section("SEE ALSO"))
    cleaned:insert(pandoc.Para(refs))
  end

  meta.title = pandoc.MetaString(stringify(meta.title or meta.name))
  return pandoc.Pandoc(cleaned, meta)
end

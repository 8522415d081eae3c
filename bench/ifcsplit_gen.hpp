#pragma once
// Generator of synthetic building models for the splitter's tests and benchmarks: a project, site and
// building; storeys aggregating spaces; walls with openings and geometry; furniture contained in spaces;
// stairs aggregating flights; property sets and materials shared across all storeys; styled items.
// Output is deterministic for given parameters.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qel::ifcgen {

struct GenParams {
  int storeys = 3;
  int spaces_per_storey = 2;
  int walls_per_storey = 4;
  int furniture_per_space = 2;
  int points_per_wall = 4;  // geometry bulk per wall
  // Furniture contained in its space makes every space a piece of its own; otherwise the storey holds it.
  bool furniture_in_spaces = true;
  // Length of the wall lists of the relations shared by all storeys before a new pair is started.
  std::size_t shared_list_chars = 60000;
  // What real files hold now and then: comments between records, a record over several lines, a lower-case type,
  // text with ';', '#' and doubled apostrophes, a duplicate id, and a building holding an element itself (one
  // more piece).
  bool quirks = false;
};

// Chooses walls per storey so that the model comes out near target_bytes.
inline GenParams params_for_size(std::uint64_t target_bytes, int storeys) {
  GenParams p;
  p.storeys = storeys;
  p.spaces_per_storey = 40;
  p.furniture_per_space = 5;
  p.points_per_wall = 12;
  p.furniture_in_spaces = false;  // one piece per storey: one writing pass
  // A wall with these settings is about 1.15 KB of text with its opening, geometry and relations.
  std::uint64_t per_storey = target_bytes / static_cast<std::uint64_t>(storeys);
  p.walls_per_storey = static_cast<int>(std::max<std::uint64_t>(1, per_storey / 1150));
  return p;
}

// The same, with `spaces` spaces per storey that each hold their furniture: storeys x (1 + spaces) pieces.
inline GenParams params_for_size(std::uint64_t target_bytes, int storeys, int spaces) {
  GenParams p = params_for_size(target_bytes, storeys);
  p.spaces_per_storey = spaces;
  p.furniture_in_spaces = true;
  // The furniture of the spaces takes about 0.5 KB a space from the walls' share.
  std::uint64_t per_storey = target_bytes / static_cast<std::uint64_t>(storeys);
  std::uint64_t furniture = static_cast<std::uint64_t>(spaces) * 5 * 200;
  p.walls_per_storey =
      static_cast<int>(std::max<std::uint64_t>(1, (per_storey - std::min(per_storey, furniture)) / 1150));
  return p;
}

// Writes a model through sink(const char*, size_t).
template <class Sink>
void generate_model(const GenParams& p, Sink&& sink) {
  fmt::memory_buffer buf;
  auto flush = [&](bool force) {
    if (force || buf.size() > (1u << 20)) {
      sink(buf.data(), buf.size());
      buf.clear();
    }
  };
  std::uint64_t next = 1;
  std::uint64_t guid = 0;
  std::uint32_t rng = 12345;
  auto rnd = [&] {
    rng = rng * 1664525u + 1013904223u;
    return (rng >> 8) % 100000;
  };
  auto g = [&] { return fmt::format("'{:022}'", ++guid); };
  auto out = [&](std::string_view body) {
    std::uint64_t id = next++;
    fmt::format_to(std::back_inserter(buf), "#{}={};\n", id, body);
    flush(false);
    return id;
  };

  fmt::format_to(std::back_inserter(buf),
                 "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');\n"
                 "FILE_NAME('synthetic.ifc','2026-01-01T00:00:00',('gen'),('gen'),'gen','gen','');\n"
                 "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n");
  if (p.quirks) fmt::format_to(std::back_inserter(buf), "/* #1=IFCBUILDINGSTOREY('not a record',$); */\n");
  auto person = out("IFCPERSON($,$,'Gen',$,$,$,$,$)");
  auto org = out("IFCORGANIZATION($,'Gen',$,$,$)");
  auto po = out(fmt::format("IFCPERSONANDORGANIZATION(#{},#{},$)", person, org));
  auto app = out(fmt::format("IFCAPPLICATION(#{},'1.0','Gen','gen')", org));
  auto oh = out(fmt::format("IFCOWNERHISTORY(#{},#{},$,.ADDED.,$,$,$,0)", po, app));
  auto origin = out("IFCCARTESIANPOINT((0.,0.,0.))");
  auto axis = out(fmt::format("IFCAXIS2PLACEMENT3D(#{},$,$)", origin));
  auto ctx = out(fmt::format("IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#{},$)", axis));
  auto project = out(fmt::format("IFCPROJECT({},#{},'Project',$,$,$,$,(#{}),$)", g(), oh, ctx));
  auto site_pl = out(fmt::format("IFCLOCALPLACEMENT($,#{})", axis));
  auto site = out(fmt::format("IFCSITE({},#{},'Site',$,$,#{},$,$,.ELEMENT.,$,$,$,$,$)", g(), oh, site_pl));
  auto bld_pl = out(fmt::format("IFCLOCALPLACEMENT(#{},#{})", site_pl, axis));
  auto building = out(fmt::format("IFCBUILDING({},#{},'Building',$,$,#{},$,$,.ELEMENT.,$,$,$)", g(), oh, bld_pl));
  out(fmt::format("IFCRELAGGREGATES({},#{},$,$,#{},(#{}))", g(), oh, project, site));
  out(fmt::format("IFCRELAGGREGATES({},#{},$,$,#{},(#{}))", g(), oh, site, building));
  // Shared across storeys.
  auto concrete = out("IFCMATERIAL('Concrete',$,$)");
  auto colour = out("IFCCOLOURRGB($,0.8,0.8,0.8)");
  if (p.quirks) {
    // The later record of an id is the one that references reach.
    fmt::format_to(std::back_inserter(buf), "#{}=IFCCOLOURRGB('twin',0.5,0.5,0.5);\r\n", colour);
  }
  auto shading = out(fmt::format("IFCSURFACESTYLESHADING(#{},0.)", colour));
  auto style = out(fmt::format("IFCSURFACESTYLE('Grey',.BOTH.,(#{}))", shading));
  auto prop = out("IFCPROPERTYSINGLEVALUE('IsExternal',$,IFCBOOLEAN(.F.),$)");
  auto pset = out(fmt::format("IFCPROPERTYSET({},#{},'Pset_WallCommon',$,(#{}))", g(), oh, prop));

  std::string storeys_list, all_walls;
  for (int s = 0; s < p.storeys; ++s) {
    auto pt = out(fmt::format("IFCCARTESIANPOINT((0.,0.,{}.))", s * 3));
    auto ax = out(fmt::format("IFCAXIS2PLACEMENT3D(#{},$,$)", pt));
    auto st_pl = out(fmt::format("IFCLOCALPLACEMENT(#{},#{})", bld_pl, ax));
    auto storey = out(
        fmt::format("IFCBUILDINGSTOREY({},#{},'Level {}',$,$,#{},$,$,.ELEMENT.,{}.)", g(), oh, s + 1, st_pl, s * 3));
    storeys_list += fmt::format("{}#{}", storeys_list.empty() ? "" : ",", storey);
    if (p.quirks) fmt::format_to(std::back_inserter(buf), "/* storey {} ; ' #{} */ ", s + 1, storey);
    std::string spaces, walls, storey_furniture;
    for (int sp = 0; sp < p.spaces_per_storey; ++sp) {
      auto space = out(fmt::format("IFCSPACE({},#{},'Room {}.{}',$,$,#{},$,$,.ELEMENT.,.INTERNAL.,$)", g(), oh, s + 1,
                                   sp + 1, st_pl));
      spaces += fmt::format("{}#{}", spaces.empty() ? "" : ",", space);
      std::string furniture;
      for (int f = 0; f < p.furniture_per_space; ++f) {
        auto fp = out(fmt::format("IFCLOCALPLACEMENT(#{},#{})", st_pl, ax));
        auto item = out(
            fmt::format(fmt::runtime(p.quirks && f == 0 ? "ifcFurnishingElement({},#{},'Chair ''{}''; #1',$,$,#{},$,$)"
                                                        : "IFCFURNISHINGELEMENT({},#{},'Chair{}',$,$,#{},$,$)"),
                        g(), oh, p.quirks && f == 0 ? "A" : "", fp));
        furniture += fmt::format("{}#{}", furniture.empty() ? "" : ",", item);
      }
      if (furniture.empty()) continue;
      if (p.furniture_in_spaces) {
        out(fmt::format("IFCRELCONTAINEDINSPATIALSTRUCTURE({},#{},$,$,({}),#{})", g(), oh, furniture, space));
      } else {
        storey_furniture += (storey_furniture.empty() ? "" : ",") + furniture;
      }
    }
    if (!spaces.empty()) out(fmt::format("IFCRELAGGREGATES({},#{},$,$,#{},({}))", g(), oh, storey, spaces));
    for (int w = 0; w < p.walls_per_storey; ++w) {
      std::string pts;
      for (int k = 0; k < p.points_per_wall; ++k) {
        auto cp = out(fmt::format(fmt::runtime(p.quirks && k == 0 ? "IFCCARTESIANPOINT(\r\n  ({}.{},\n{}.{}))"
                                                                  : "IFCCARTESIANPOINT(({}.{},{}.{}))"),
                                  rnd(), rnd() % 100, rnd(), rnd() % 100));
        pts += fmt::format("{}#{}", pts.empty() ? "" : ",", cp);
      }
      auto line = out(fmt::format("IFCPOLYLINE(({}))", pts));
      auto styled = out(fmt::format("IFCSTYLEDITEM(#{},(#{}),$)", line, style));
      (void)styled;
      auto rep = out(fmt::format("IFCSHAPEREPRESENTATION(#{},'Axis','Curve2D',(#{}))", ctx, line));
      auto shape = out(fmt::format("IFCPRODUCTDEFINITIONSHAPE($,$,(#{}))", rep));
      auto wpl = out(fmt::format("IFCLOCALPLACEMENT(#{},#{})", st_pl, ax));
      auto wall = out(fmt::format("IFCWALL({},#{},'Wall {}',$,$,#{},#{},$,.STANDARD.)", g(), oh, w, wpl, shape));
      walls += fmt::format("{}#{}", walls.empty() ? "" : ",", wall);
      all_walls += fmt::format("{}#{}", all_walls.empty() ? "" : ",", wall);
      if (w % 2 == 0) {
        auto opl = out(fmt::format("IFCLOCALPLACEMENT(#{},#{})", wpl, ax));
        auto opening = out(fmt::format("IFCOPENINGELEMENT({},#{},'Opening',$,$,#{},$,$,.OPENING.)", g(), oh, opl));
        out(fmt::format("IFCRELVOIDSELEMENT({},#{},$,$,#{},#{})", g(), oh, wall, opening));
      }
      if (all_walls.size() > p.shared_list_chars) {
        // Keep the shared relations to a sensible length, as authoring tools do.
        out(fmt::format("IFCRELDEFINESBYPROPERTIES({},#{},$,$,({}),#{})", g(), oh, all_walls, pset));
        out(fmt::format("IFCRELASSOCIATESMATERIAL({},#{},$,$,({}),#{})", g(), oh, all_walls, concrete));
        all_walls.clear();
      }
    }
    // A stair aggregating its flights, contained in the storey with the walls.
    auto stair = out(fmt::format("IFCSTAIR({},#{},'Stair',$,$,#{},$,$,.STRAIGHT_RUN_STAIR.)", g(), oh, st_pl));
    auto flight1 = out(fmt::format("IFCSTAIRFLIGHT({},#{},'Flight',$,$,#{},$,$,$,$,$,$,.STRAIGHT.)", g(), oh, st_pl));
    auto flight2 = out(fmt::format("IFCSTAIRFLIGHT({},#{},'Flight',$,$,#{},$,$,$,$,$,$,.STRAIGHT.)", g(), oh, st_pl));
    out(fmt::format("IFCRELAGGREGATES({},#{},$,$,#{},(#{},#{}))", g(), oh, stair, flight1, flight2));
    walls += fmt::format("{}#{}", walls.empty() ? "" : ",", stair);
    if (!storey_furniture.empty()) walls += "," + storey_furniture;
    out(fmt::format("IFCRELCONTAINEDINSPATIALSTRUCTURE({},#{},'Storey',$,({}),#{})", g(), oh, walls, storey));
  }
  if (!all_walls.empty()) {
    out(fmt::format("IFCRELDEFINESBYPROPERTIES({},#{},$,$,({}),#{})", g(), oh, all_walls, pset));
    out(fmt::format("IFCRELASSOCIATESMATERIAL({},#{},$,$,({}),#{})", g(), oh, all_walls, concrete));
  }
  if (!storeys_list.empty()) out(fmt::format("IFCRELAGGREGATES({},#{},$,$,#{},({}))", g(), oh, building, storeys_list));
  if (p.quirks) {
    auto proxy = out(fmt::format("IFCBUILDINGELEMENTPROXY({},#{},'Mast',$,$,#{},$,$,$)", g(), oh, bld_pl));
    out(fmt::format("IFCRELCONTAINEDINSPATIALSTRUCTURE({},#{},'Building',$,(#{}),#{})", g(), oh, proxy, building));
  }
  fmt::format_to(std::back_inserter(buf), "ENDSEC;\nEND-ISO-10303-21;\n");
  flush(true);
}

inline std::string generate_model_text(const GenParams& p) {
  std::string s;
  generate_model(p, [&](const char* d, std::size_t n) { s.append(d, n); });
  return s;
}

// Ids for n records that crowd one short stretch of an open-addressing table of n + n/4 + 1 slots, both under
// the plain modulo and under the multiplicative hash 0x9E3779B1: what a file aimed at such a table carries.
inline std::vector<std::uint32_t> crowding_ids(std::size_t n) {
  const std::uint64_t cap = n + n / 4 + 1;
  const std::uint64_t rows = 0x7FFFFFFFull / cap;  // ids row * cap + c, all below 2^31
  auto width = static_cast<std::uint64_t>(
                   std::sqrt(static_cast<double>(n) * static_cast<double>(cap) / static_cast<double>(rows) * 1.5)) +
               1;
  for (;;) {
    std::vector<std::uint32_t> ids;
    for (std::uint64_t c = 0; c < width && c < cap && ids.size() < n; ++c) {
      for (std::uint64_t row = 0; row < rows && ids.size() < n; ++row) {
        const std::uint64_t id = row * cap + c;
        if (id != 0 && (static_cast<std::uint32_t>(id) * 0x9E3779B1u) % cap < width) {
          ids.push_back(static_cast<std::uint32_t>(id));
        }
      }
    }
    if (ids.size() == n) return ids;
    width *= 2;
  }
}

// The model text with every reference and record id #k (outside strings) written as #ids[k - 1].
inline std::string with_ids(std::string_view text, const std::vector<std::uint32_t>& ids) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\'') in_string = !in_string;
    if (c != '#' || in_string) {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::uint64_t k = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      k = std::min<std::uint64_t>(k * 10 + static_cast<std::uint64_t>(text[j++] - '0'), 0xFFFFFFFFull);
    }
    out += '#';
    if (k >= 1 && k <= ids.size()) {
      out += std::to_string(ids[k - 1]);
    } else {
      out.append(text.substr(i + 1, j - i - 1));
    }
    i = j;
  }
  return out;
}

// Records of a generated model: its ids count from 1.
inline std::size_t record_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("\n#"); at != std::string_view::npos; at = text.find("\n#", at + 1)) ++n;
  return n;
}

}  // namespace qel::ifcgen

// The parts of the document model that do not depend on the parser: the walk of the tree and the
// size limit.
#include "config/xml_document.h"

#include <utility>

namespace upman::xml {

bool Node::IsElement(std::string_view name) const {
    return node_->kind == NodeData::Kind::ELEMENT && node_->name == name;
}

std::string Node::ElementName() const {
    return node_->kind == NodeData::Kind::ELEMENT ? node_->name : std::string();
}

int Node::Line() const {
    return node_->line;
}

std::vector<Node> Node::Children() const {
    std::vector<Node> children;
    children.reserve(node_->children.size());
    for (const NodeData& child : node_->children) children.emplace_back(&child);
    return children;
}

std::u16string Node::Text() const {
    if (node_->kind == NodeData::Kind::TEXT || node_->kind == NodeData::Kind::CDATA) {
        return node_->text;
    }
    std::u16string text;
    if (node_->kind != NodeData::Kind::ELEMENT) return text;
    // Walks the subtree in document order with a stack of its own; the parser bounds the
    // depth, but the walk does not need to rely on it.
    std::vector<std::pair<const NodeData*, std::size_t>> path{{node_, 0}};
    while (!path.empty()) {
        auto& [element, next] = path.back();
        if (next == element->children.size()) {
            path.pop_back();
            continue;
        }
        const NodeData& child = element->children[next++];
        if (child.kind == NodeData::Kind::TEXT || child.kind == NodeData::Kind::CDATA) {
            text += child.text;
        } else if (child.kind == NodeData::Kind::ELEMENT) {
            path.emplace_back(&child, 0);
        }
    }
    return text;
}

std::optional<std::u16string> Node::Attribute(std::string_view name) const {
    if (node_->kind != NodeData::Kind::ELEMENT) return std::nullopt;
    for (const auto& [attributeName, value] : node_->attributes) {
        if (attributeName == name) return value;
    }
    return std::nullopt;
}

std::vector<Node> Document::Children() const {
    std::vector<Node> children;
    children.reserve(nodes_.size());
    for (const NodeData& node : nodes_) children.emplace_back(&node);
    return children;
}

std::optional<Document> Parser::Parse(std::span<const std::uint8_t> content) {
    lastError_ = ParseError{};
    if (content.size() > MAX_DOCUMENT_BYTES) {
        lastError_.message = "the file is larger than the reader accepts";
        return std::nullopt;
    }
    auto nodes = ParseNodes(content);
    if (!nodes) return std::nullopt;
    return Document(std::move(*nodes));
}

}  // namespace upman::xml

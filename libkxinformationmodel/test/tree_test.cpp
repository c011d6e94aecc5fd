/*
 * Exercises the Tree base class through Node, a minimal subclass that adds only a tag and a clone.
 * The tests cover child ordering, path resolution with . and .. links, and refusal of bad paths
 * that leaves the tree unchanged. They also cover deep copies on insert and on copy construction,
 * relative paths between nodes, detachment of a node that outlives its tree, and locking, where
 * every node shares its root's lock. Two helpers turn the children into name:order strings and
 * fetch a node's tag by path.
 */
#include "kx/information_model/structure/tree.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kx/testsupport/wait.hpp"

namespace {

using kx::information_model::Path;
using kx::information_model::PathNotFoundException;
using kx::information_model::Tree;

class Node : public Tree {
 public:
  explicit Node(std::string tag = {}) : tag(std::move(tag)) {}
  // The clone copies the whole Node, tag included, so stored children keep their tag, as tag_at
  // checks.
  std::shared_ptr<Tree> clone() const override { return std::make_shared<Node>(*this); }
  std::string tag;
};

// Keeps the order in which get_children yields the children, so a test can compare both position
// and order value in one vector.
std::vector<std::string> child_names(const Tree& tree) {
  std::vector<std::string> names;
  for (const auto& entry : tree.get_children()) {
    names.push_back(entry.name.as_string() + ":" + std::to_string(entry.order));
  }
  return names;
}

// The dynamic_cast throws std::bad_cast if the node at the path is not a Node.
const std::string& tag_at(const Tree& tree, const Path& path) {
  return dynamic_cast<const Node&>(tree.get_tree(path)).tag;
}

TEST(TreeTest, NewNodesAndCopiesAreRoots) {
  Node root;
  EXPECT_EQ(root.get_name().as_string(), "");
  EXPECT_FALSE(root.get_order());
  EXPECT_EQ(root.get_parent(), nullptr);
  EXPECT_EQ(root.get_path().as_string(), "/");
  root.put_tree("a", Node("a"), 5);
  // Copying a stored child yields a new root, since name and order are not carried over.
  const Node copy(dynamic_cast<const Node&>(root.get_tree("a")));
  EXPECT_EQ(copy.get_name().as_string(), "");
  EXPECT_FALSE(copy.get_order());
  EXPECT_EQ(copy.get_root(), &copy);
}

TEST(TreeTest, ChildrenAreWalkedByOrderThenName) {
  Node root;
  root.put_tree("b", Node(), 2);
  root.put_tree("a", Node(), 1);
  root.put_tree("d", Node(), std::nullopt);
  root.put_tree("c", Node(), std::nullopt);
  // Ordered children come first, sorted by order. Children without an order report 1073741823 and
  // are then sorted by name, so c precedes d even though d was inserted first.
  EXPECT_EQ(child_names(root),
            (std::vector<std::string>{"a:1", "b:2", "c:1073741823", "d:1073741823"}));
  EXPECT_EQ(root.get_tree("c").get_order(), 1073741823);

  // Replacing by name without an order keeps the position; the new child's order is empty.
  root.put_tree("a", Node("new"), std::nullopt);
  EXPECT_EQ(child_names(root).front(), "a:1");
  EXPECT_FALSE(root.get_tree("a").get_order());
  EXPECT_EQ(tag_at(root, "a"), "new");
  // Replacing with an order moves it.
  root.put_tree("a", Node(), 3);
  // Giving a the order 3 moves it behind b, whose order is 2.
  EXPECT_EQ(child_names(root), (std::vector<std::string>{"b:2", "a:3", "c:1073741823", "d:1073741823"}));
}

TEST(TreeTest, ResolvesPathsWithLinksAndReportsTheWholePath) {
  Node root;
  root.put_tree("/U", Node("U"), std::nullopt);
  Tree& f = root.put_tree("/U/F", Node("F"), std::nullopt);
  EXPECT_EQ(f.get_path().as_string(), "/U/F");
  EXPECT_EQ(&f.get_tree(".."), &root.get_tree("U"));
  EXPECT_EQ(&f.get_tree("."), &f);
  EXPECT_EQ(&f.get_tree("/"), &root);
  // Applying .. at the root stays at the root, and links may be mixed within one path, as in
  // ../F/./.., which ends at U.
  EXPECT_EQ(&root.get_tree(".."), &root);
  EXPECT_EQ(&f.get_tree("../F/./.."), &root.get_tree("U"));
  EXPECT_EQ(tag_at(f, "/U/F"), "F");

  // has_tree answers false for a missing path, while get_tree throws with the whole requested path
  // in the message, not only the missing element X.
  EXPECT_FALSE(root.has_tree("X/F"));
  EXPECT_TRUE(root.has_tree("U/F"));
  try {
    root.get_tree("X/F");
    FAIL() << "no exception";
  } catch (const PathNotFoundException& e) {
    EXPECT_STREQ(e.what(), "Path not found: X/F");
  }
  // Both calls refuse an empty path with invalid_argument, but their messages differ in the final
  // period.
  try {
    root.get_tree(Path());
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Path cannot be empty.");
  }
  try {
    root.has_tree(Path());
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Path cannot be empty");
  }
}

TEST(TreeTest, PutAndRemoveRefuseBadPathsAndLeaveTheTreeUnchanged) {
  Node root;
  root.put_tree("a", Node(), std::nullopt);
  // The empty path and the root path are both refused by put and by remove; the child check below
  // shows that a put with a missing parent added nothing.
  for (const char* path : {"", "/"}) {
    SCOPED_TRACE(path);
    try {
      root.put_tree(path, Node(), std::nullopt);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Path cannot be empty or root.");
    }
    EXPECT_THROW(root.remove_tree(path), std::invalid_argument);
  }
  try {
    root.put_tree("x/y", Node(), std::nullopt);
    FAIL() << "no exception";
  } catch (const PathNotFoundException& e) {
    EXPECT_STREQ(e.what(), "Path not found: x/y");
  }
  EXPECT_EQ(child_names(root), (std::vector<std::string>{"a:1073741823"}));

  root.remove_tree("a/b");  // missing last element: nothing happens
  // A missing intermediate element throws, unlike a missing last element.
  EXPECT_THROW(root.remove_tree("x/b"), PathNotFoundException);
  root.remove_tree("a");
  EXPECT_TRUE(root.get_children().empty());
}

TEST(TreeTest, StoredNodesAreDeepCopiesAndCopiesHaveTheirOwnLock) {
  Node root;
  Node sub("sub");
  sub.put_tree("leaf", Node("leaf"), 7);
  // put_tree stores a copy: the later change to sub does not reach it, and the copy takes its path
  // and root from its new place.
  Tree& stored = root.put_tree("s", sub, std::nullopt);
  sub.put_tree("later", Node(), std::nullopt);
  EXPECT_FALSE(stored.has_tree("later"));
  EXPECT_EQ(stored.get_tree("leaf").get_path().as_string(), "/s/leaf");
  EXPECT_EQ(stored.get_tree("leaf").get_root(), &root);

  // Copy construction copies the whole subtree deeply into distinct nodes, orders included.
  Node copy(root);
  EXPECT_EQ(child_names(copy.get_tree("s")), (std::vector<std::string>{"leaf:7"}));
  EXPECT_NE(&copy.get_tree("s/leaf"), &root.get_tree("s/leaf"));

  // Distinct locks: holding one tree exclusively does not block the copy.
  root.lock();
  std::atomic<bool> done{false};
  std::thread other([&] {
    copy.get_tree("s/leaf").lock();
    copy.get_tree("s/leaf").unlock();
    done = true;
  });
  // The other thread gets the copy's lock while root is held exclusively, which shows the copy has
  // a lock of its own.
  EXPECT_TRUE(kx::testsupport::wait_for([&] { return done.load(); }));
  other.join();
  root.unlock();
}

TEST(TreeTest, RelativePathsLeadFromThisNodeToTheOther) {
  Node root;
  root.put_tree("U", Node(), std::nullopt);
  root.put_tree("U/F", Node(), std::nullopt);
  root.put_tree("U/F/Modes", Node(), std::nullopt);
  root.put_tree("U/F/Modes/M1", Node(), std::nullopt);
  root.put_tree("A", Node(), std::nullopt);
  root.put_tree("A/B", Node(), std::nullopt);
  root.put_tree("A/C", Node(), std::nullopt);
  const Tree& f = root.get_tree("U/F");
  // The relative path is . for the node itself, a downward path for a descendant, or a climb with
  // .. to the common ancestor. Nodes from different trees throw.
  EXPECT_EQ(f.get_relative_path_to(f).as_string(), ".");
  EXPECT_EQ(f.get_relative_path_to(root.get_tree("U/F/Modes/M1")).as_string(), "Modes/M1");
  EXPECT_EQ(root.get_tree("A/B").get_relative_path_to(root.get_tree("A/C")).as_string(), "../C");
  Node other;
  try {
    f.get_relative_path_to(other);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Trees don't belong to each other.");
  }
}

TEST(TreeTest, ANodeThatOutlivesItsTreeBecomesARoot) {
  std::shared_ptr<Tree> kept;
  {
    auto root = std::make_shared<Node>();
    root->put_tree("a", Node(), std::nullopt);
    root->put_tree("a/b", Node(), std::nullopt);
    // shared_from_this keeps a second owner of the child, so it survives the destruction of root
    // at the end of the block.
    kept = root->get_tree("a").shared_from_this();
  }
  // With its tree gone, the child has no parent, and paths are resolved from it as the new root.
  EXPECT_EQ(kept->get_parent(), nullptr);
  EXPECT_EQ(kept->get_tree("b").get_path().as_string(), "/b");
  kept->lock();  // has a lock of its own now
  kept->unlock();
}

TEST(TreeTest, LockOfAnyNodeIsTheRootsLock) {
  Node root;
  Tree& child = root.put_tree("c", Node(), std::nullopt);
  // Locks taken through child are held on the root's lock: the writer may take it shared again,
  // and a reader going through root waits until child unlocks.
  child.lock();
  child.lock_shared();
  child.unlock_shared();
  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    root.lock_shared();
    reader_in = true;
    root.unlock_shared();
  });
  EXPECT_FALSE(kx::testsupport::wait_for([&] { return reader_in.load(); }, std::chrono::milliseconds(100)));
  child.unlock();
  EXPECT_TRUE(kx::testsupport::wait_for([&] { return reader_in.load(); }));
  reader.join();
}

}  // namespace

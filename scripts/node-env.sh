# Sourced by the Makefile's and the scripts' shells: puts the Node.js and npm
# that scripts/setup-node.sh brought (when the system's is too old) first on
# PATH, so that every node, npm and npx run for the project is that one.
lumeq_node_bin=${LUMEQ_NODE_HOME:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/node}/node_modules/.bin
case ":$PATH:" in
  *":$lumeq_node_bin:"*) ;;
  *) [[ -x $lumeq_node_bin/node ]] && export PATH="$lumeq_node_bin:$PATH" ;;
esac
unset lumeq_node_bin
